#pragma once
// The engine's per-output records (LED locks, edit previews) are keyed by a device port and an
// output id, ordered by port and then output id in byte order, so the records of one port sit
// together. Lookups take views and build no strings.

#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace velkora::manager::engine {

struct PortOutputKey {
    std::string port;
    std::string output_id;
};

struct PortOutputView {
    std::string_view port;
    std::string_view output_id;
};

struct PortOutputLess {
    using is_transparent = void;

    static PortOutputView view(const PortOutputKey& key) { return {key.port, key.output_id}; }
    static PortOutputView view(const PortOutputView& key) { return key; }

    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const PortOutputView x = view(a);
        const PortOutputView y = view(b);
        return std::tie(x.port, x.output_id) < std::tie(y.port, y.output_id);
    }
};

template <class V>
using PortOutputMap = std::map<PortOutputKey, V, PortOutputLess>;

// Calls fn(key, value) for every record of the port, in output id order; stops when fn answers true.
template <class Map, class Fn>
bool any_of_port(Map& map, std::string_view port, Fn&& fn) {
    for (auto it = map.lower_bound(PortOutputView{port, {}}); it != map.end() && it->first.port == port; ++it)
        if (fn(it->first, it->second)) return true;
    return false;
}

}  // namespace velkora::manager::engine
