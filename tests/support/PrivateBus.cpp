/*
 * Writes a bus configuration into a scratch folder, starts dbus-daemon on it and keeps the address
 * the daemon prints. The constructor returns only once that address has been read, so a client can
 * connect straight away.
 */
#include "tests/support/PrivateBus.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace dovra::test {

PrivateBus::PrivateBus() : folder_(std::make_unique<ScratchFolder>()) {
    const auto config = *folder_ / "bus.conf";
    ScratchFolder::write(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" +
            folder_->path().string() +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    // --nofork keeps the daemon in the very process started here, so stopping that child stops the
    // bus; --print-address=1 sends the address to standard output, where readLine picks it up.
    daemon_ = std::make_unique<ChildProcess>(
        "dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                "--print-address=1"});
    const auto address = daemon_->readLine(std::chrono::seconds(60));
    if (!address || address->empty()) {
        throw std::runtime_error("the private bus did not report its address");
    }
    address_ = *address;
}

// Defaulted here because unique_ptr needs the complete types to delete them. Members go in reverse
// order, so daemon_ ends before folder_ removes its socket.
PrivateBus::~PrivateBus() = default;

}  // namespace dovra::test
