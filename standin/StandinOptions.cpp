/*
 * Reads the command line from left to right into a StandinOptions, starting from the defaults, and
 * throws at the first argument it cannot accept, so no half-read options are returned. When an
 * option is repeated, the last one wins. The address given to --bind must pass isLoopbackAddress
 * before it is stored.
 */
#include "StandinOptions.hpp"

#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace dovra::standin {

StandinOptions StandinOptions::parse(const std::vector<std::string>& arguments) {
    StandinOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Moves `i` on to the value, so the loop does not read it as an option; call it once per
        // option. `argument` still refers to the option, which is why the message names it.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) {
                throw std::invalid_argument(argument + " needs a value");
            }
            return arguments[++i];
        };
        if (argument == "--port") {
            const std::string& text = value();
            int port = -1;
            auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), port);
            // The whole text must be used, so "80x" is refused although 80 was read from it. "-1"
            // parses and fails the range test, while 0 passes.
            if (problem != std::errc() || end != text.data() + text.size() || port < 0 ||
                port > 65535) {
                throw std::invalid_argument("--port needs a number from 0 to 65535, not \"" + text +
                                            "\"");
            }
            options.port = port;
        } else if (argument == "--bind") {
            const std::string& address = value();
            if (!isLoopbackAddress(address)) {
                throw std::invalid_argument(
                    "--bind takes only a loopback address (127.0.0.1 or ::1), not \"" + address +
                    "\"");
            }
            options.bindAddress = address;
        } else if (argument == "--state-dir") {
            const std::string& folder = value();
            if (folder.empty()) {
                throw std::invalid_argument("--state-dir needs a folder");
            }
            options.stateDir = folder;
        } else if (argument == "--control") {
            options.control = true;
        } else if (argument == "--exit-on-stdin-eof") {
            options.exitOnStdinEof = true;
        } else if (argument == "--warm-recognizer") {
            options.warmRecognizer = true;
        } else if (argument == "--verify-email-on-sign-up") {
            const std::string& text = value();
            if (text != "true" && text != "false") {
                throw std::invalid_argument(
                    "--verify-email-on-sign-up takes true or false, not \"" + text + "\"");
            }
            // Storing false differs from leaving the option out: the optional then holds a value,
            // and the stored setting is not simply kept.
            options.verifyEmailOnSignUp = text == "true";
        } else {
            throw std::invalid_argument("unknown argument \"" + argument + "\"");
        }
    }
    return options;
}

bool StandinOptions::isLoopbackAddress(const std::string& address) {
    // inet_pton reads numeric addresses only and looks nothing up, so "localhost" fails both
    // attempts and is refused.
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace dovra::standin
