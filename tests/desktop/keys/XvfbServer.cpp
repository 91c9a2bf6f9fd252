/*
 * Starts an Xvfb child that picks its own display, and returns from the constructor only once the
 * number is known.
 */
#include "tests/desktop/keys/XvfbServer.hpp"

#include "tests/support/ChildProcess.hpp"

#include <chrono>
#include <stdexcept>

namespace dovra::test {

XvfbServer::XvfbServer()
    : process_(std::make_unique<ChildProcess>(
          "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp",
                                                    "-screen", "0", "320x240x24"})) {
    const auto line = process_->readLine(std::chrono::seconds(60));
    if (!line || line->empty()) {
        throw std::runtime_error("Xvfb did not report its display");
    }
    displayName_ = ":" + *line;
}

// Defined here because destroying the unique_ptr needs the complete ChildProcess.
XvfbServer::~XvfbServer() = default;

}  // namespace dovra::test
