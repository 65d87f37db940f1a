/*
 * Writes the plugin records whose JSON form a key table cannot describe, and offers plain
 * functions that return those records as JSON values. The codecs build an object step by step from
 * shared helpers: identity first, then permissions and publication data, then the keys of the
 * plugin kind, and placement last. Nested members go back through their own codecs, so a plugin's
 * parameters pass through the EffectParamDto writer. The order of the calls is the order in which
 * keys are inserted, which shows in any output type that keeps insertion order.
 */
#include "api/plugin_dto.hpp"

namespace velkora::json {
namespace {

// Calls the member's codec with the same J as the enclosing object, so nested objects are built in
// the same output type as their parent.
template <class J, class M>
void put(J& object, const char* key, const M& member) {
    object[key] = Codec<M>::template write<J>(member);
}

// An empty optional adds no key at all, not even a null.
template <class J, class M>
void put_if(J& object, const char* key, const std::optional<M>& member) {
    if (member) put(object, key, *member);
}

// Copies the entries of `from` (an object) into `object`.
template <class J>
void merge(J& object, J from) {
    // `from` is a by-value copy, so its values can be moved out. A key already present in `object`
    // is overwritten.
    for (auto& item : from.items()) object[item.key()] = std::move(item.value());
}

// D is any record with these four members; the plugin structs share them by name, not through a
// base class.
template <class J, class D>
void put_head(J& object, const D& plugin) {
    put(object, "id", plugin.id);
    put(object, "name", plugin.name);
    put(object, "enabled", plugin.enabled);
    put_if(object, "description", plugin.description);
}

template <class J, class D>
void put_permissions_and_meta(J& object, const D& plugin) {
    // An empty permission list is left out, so readers must take a missing key as none.
    if (!plugin.permissions.empty()) put(object, "permissions", plugin.permissions);
    merge(object, Codec<api::PluginMetaDto>::template write<J>(plugin.meta));
}

// Takes the common base of the plugin structs, so each of them can be passed directly. The last
// two keys are computed here and have no field of their own.
template <class J>
void put_placement(J& object, const api::PluginPlacement& p) {
    put(object, "pluginDir", p.plugin_dir);
    put_if(object, "dataDir", p.data_dir);
    put(object, "builtIn", p.built_in);
    put(object, "installSource", api::install_source_of(p.built_in, p.registry_source));
    // Needs both conditions: an ImportDev entry whose id has left the drop folder gives false, and
    // so does an id in the folder without a registry entry, since an empty optional never equals a
    // value.
    put(object, "reimportsOnRefresh", p.registry_source == api::PluginSource::ImportDev && p.in_dev_drop_folder);
}

}  // namespace

template <class J>
J Codec<api::ValueRange>::write(const api::ValueRange& range) {
    J pair = J::array();
    pair.push_back(J(range.low));
    pair.push_back(J(range.high));
    return pair;
}

template <class J>
J Codec<api::EffectParamDto>::write(const api::EffectParamDto& param) {
    J object = J::object();
    // The tag is a static member of each alternative, so a new parameter kind must define one to
    // compile here.
    object["type"] = std::string(std::visit([](const auto& kind) { return kind.tag; }, param.kind));
    put(object, "key", param.key);
    put(object, "label", param.label);
    put_if(object, "group", param.group);
    // Flattens the keys of the active alternative into the parameter object instead of nesting
    // them. A slider thus gets min, max, step and default beside its key and label. A kind must
    // not use a key written above, because merge would replace it.
    std::visit(
        [&](const auto& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            merge(object, Codec<K>::template write<J>(kind));
        },
        param.kind);
    put_if(object, "dependency", param.dependency);
    return object;
}

template <class J>
J Codec<api::EffectPluginDto>::write(const api::EffectPluginDto& plugin) {
    J object = J::object();
    put_head(object, plugin);
    put_if(object, "group", plugin.group);
    // Unlike the other optional members, a missing icon is written as null, so the key is present
    // in every effect plugin.
    object["icon"] = plugin.icon ? J(*plugin.icon) : J(nullptr);
    put_permissions_and_meta(object, plugin);
    put(object, "params", plugin.params);
    put_placement(object, plugin);
    return object;
}

template <class J>
J Codec<api::ControllerPluginDto>::write(const api::ControllerPluginDto& plugin) {
    J object = J::object();
    put_head(object, plugin);
    put_permissions_and_meta(object, plugin);
    put_placement(object, plugin);
    return object;
}

template <class J>
J Codec<api::ExtensionPluginDto>::write(const api::ExtensionPluginDto& plugin) {
    J object = J::object();
    put_head(object, plugin);
    put_permissions_and_meta(object, plugin);
    put_if(object, "page", plugin.page);
    put_placement(object, plugin);
    return object;
}

// The write templates are defined in this source file, so other translation units can link only to
// the instantiations listed here. A further output type or codec needs its own line.
template Value Codec<api::ValueRange>::write<Value>(const api::ValueRange&);
template OrderedValue Codec<api::ValueRange>::write<OrderedValue>(const api::ValueRange&);
template Value Codec<api::EffectParamDto>::write<Value>(const api::EffectParamDto&);
template OrderedValue Codec<api::EffectParamDto>::write<OrderedValue>(const api::EffectParamDto&);
template Value Codec<api::EffectPluginDto>::write<Value>(const api::EffectPluginDto&);
template OrderedValue Codec<api::EffectPluginDto>::write<OrderedValue>(const api::EffectPluginDto&);
template Value Codec<api::ControllerPluginDto>::write<Value>(const api::ControllerPluginDto&);
template OrderedValue Codec<api::ControllerPluginDto>::write<OrderedValue>(const api::ControllerPluginDto&);
template Value Codec<api::ExtensionPluginDto>::write<Value>(const api::ExtensionPluginDto&);
template OrderedValue Codec<api::ExtensionPluginDto>::write<OrderedValue>(const api::ExtensionPluginDto&);

}  // namespace velkora::json

namespace velkora::api {

json::Value plugin_list_to_value(const PluginListDto& list) { return json::to_value(list); }
json::Value effect_plugin_to_value(const EffectPluginDto& plugin) { return json::to_value(plugin); }
json::Value controller_plugin_to_value(const ControllerPluginDto& plugin) { return json::to_value(plugin); }
json::Value extension_plugin_to_value(const ExtensionPluginDto& plugin) { return json::to_value(plugin); }

// Adds to the caller's object and keeps its other keys, but replaces any that share a name with
// the publication data.
void plugin_meta_to_value(const PluginMetaDto& meta, json::Value& object) { json::merge(object, json::to_value(meta)); }

json::Value effect_to_value(const EffectDto& effect) { return json::to_value(effect); }
json::Value effect_param_to_value(const EffectParamDto& param) { return json::to_value(param); }
json::Value extension_page_source_to_value(const ExtensionPageSource& page) { return json::to_value(page); }

}  // namespace velkora::api
