#pragma once

#include <chrono>

#include <httplib.h>

#include "tests/support/StandinTest.hpp"

namespace dovra::test {

// A stand-in test that talks to its stand-in over HTTP, with limits generous enough for a
// loaded machine.
class StandinClientTest : public StandinTest {
protected:
    static constexpr auto kClientLimit = std::chrono::seconds(60);

    httplib::Client client() {
        httplib::Client client("127.0.0.1", standin().port());
        client.set_read_timeout(kClientLimit);
        client.set_connection_timeout(kClientLimit);
        return client;
    }
};

}  // namespace dovra::test
