#pragma once
// A PulseAudio server of the test's own: the daemon in per-user mode with its runtime folder in a
// temporary directory and null sinks as its only devices (the first one the default), plus a
// tone player. While the object lives, this process's own audio clients reach that server and
// nothing else (PULSE_RUNTIME_PATH, PULSE_COOKIE and PULSE_CLIENTCONFIG point into the folder).
//
// A null sink renders in blocks of up to about two seconds: wait for recorded data to arrive,
// never for a fixed time.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"

namespace velkora::testing {

class PrivatePulseServer {
public:
    // `sinks`: the names of the null sinks, each also its description.
    explicit PrivatePulseServer(const std::vector<std::string>& sinks) {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "run");
        std::filesystem::create_directories(root / "state");
        test::write_file(root / "client.conf", "autospawn = no\n");
        server_env_ = {{"PULSE_RUNTIME_PATH", (root / "run").string()},
                       {"PULSE_STATE_PATH", (root / "state").string()},
                       {"PULSE_COOKIE", (root / "cookie").string()},
                       {"PULSE_CLIENTCONFIG", (root / "client.conf").string()},
                       {"HOME", root.string()},
                       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
        std::vector<std::string> argv = {"pulseaudio",         "-n",
                                         "--daemonize=no",     "--exit-idle-time=-1",
                                         "--use-pid-file=no",  "--disable-shm=yes",
                                         "--load=module-native-protocol-unix"};
        for (const std::string& sink : sinks)
            argv.push_back("--load=module-null-sink sink_name=" + sink + " rate=48000 channels=2 format=float32le" +
                           " sink_properties=device.description=" + sink);
        auto pid = detail::spawn(argv, server_env_);
        if (!pid) return;
        process_ = ChildProcess(*pid);
        for (int i = 0; i < 200 && !ready_; ++i) {
            ready_ = std::filesystem::exists(root / "run" / "native") && pactl({"info"}) == 0;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready_) return;
        for (const char* name : {"PULSE_RUNTIME_PATH", "PULSE_COOKIE", "PULSE_CLIENTCONFIG"})
            client_env_.emplace_back(name, server_env_.at(name));
        client_env_.emplace_back("PULSE_SERVER", std::nullopt);
    }

    bool ready() const { return ready_; }

    // Runs pactl against this server; its exit status.
    int pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "pactl");
        return run_program(args, server_env_);
    }

    // Plays a sine of `hz` (amplitude 0.5, mono 48 kHz float) into the sink for up to a minute,
    // until the returned process is stopped.
    ChildProcess play_tone(const std::string& sink, double hz) {
        const auto file = dir_.path() / ("tone-" + std::to_string(static_cast<int>(hz)) + ".raw");
        if (!std::filesystem::exists(file)) {
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < 48000 * 60; ++i) {
                const float s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
                out.write(reinterpret_cast<const char*>(&s), sizeof s);
            }
        }
        auto pid = detail::spawn({"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
                                  "--rate=48000", "--channels=1", file.string()},
                                 server_env_);
        return pid ? ChildProcess(*pid) : ChildProcess();
    }

private:
    test::TempDir dir_;
    std::map<std::string, std::string> server_env_;
    ChildProcess process_;
    bool ready_ = false;
    std::list<ScopedEnv> client_env_;
};

}  // namespace velkora::testing
