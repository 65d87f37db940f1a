/*
 * Stands in for a tray icon by recording options and handlers in a host object shared with the
 * test. The icon clears them again when destroyed, so the host shows whether an icon currently
 * exists.
 */
#include "platform/fake_tray_icon.hpp"

namespace velkora::platform {

namespace {

class FakeTrayIcon final : public TrayIcon {
public:
    explicit FakeTrayIcon(std::shared_ptr<FakeTrayHost> host) : host_(std::move(host)) {}
    ~FakeTrayIcon() override {
        host_->shown.reset();
        host_->handlers = {};
    }
    std::optional<std::string> waiting_for_host() const override { return host_->waiting; }
    LoopSource* loop_source() override { return nullptr; }

private:
    std::shared_ptr<FakeTrayHost> host_;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, TrayError> create_fake_tray_icon(const std::shared_ptr<FakeTrayHost>& host,
                                                                          TrayIconOptions options,
                                                                          TrayIconHandlers handlers) {
    // A refusal returns before anything changes, so the counter covers only successful creations
    // and an earlier icon's options and handlers stay in place.
    if (host->refuse) return std::unexpected(*host->refuse);
    ++host->created;
    host->shown = std::move(options);
    host->handlers = std::move(handlers);
    return std::make_unique<FakeTrayIcon>(host);
}

}  // namespace velkora::platform
