// One authorized JSON POST to a local stand-in, through the service client on the program's
// transport and, as the baseline, through a bare reused libcurl easy handle with the same
// headers, body and connection reuse. The client's cost is the ratio of the two; the
// interleaved benchmark measures both in alternation, so load on the machine falls on both
// alike, and reports the ratios as counters.

#include "BenchSizes.hpp"
#include "BenchStandin.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/Json.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"

namespace {

using dovra::bench::kAgent;
using dovra::bench::kToken;
using dovra::bench::standin;

using Clock = std::chrono::steady_clock;

// A request body of about `bytes` bytes, the same for every client.
dovra::Json bodyOf(std::size_t bytes) {
    return {{"requestId", "v1.1700000000000.6f1c2a0e-8d7b-4c39-9a51-2b7d1e0f4c88"},
            {"text", std::string(bytes, 'a')},
            {"languages", {"en-US", "ja-JP"}},
            {"strength", 3}};
}

// The baseline: one easy handle set up once and reused, the body encoded once.
class BareClient {
public:
    explicit BareClient(std::size_t bytes)
        : url_(standin().echoUrl()),
          body_(dovra::dumpSorted(bodyOf(bytes))),
          easy_(curl_easy_init()) {
        for (const char* line :
             {"Content-Type: application/json", "Authorization: Bearer bench-token",
              "User-Agent: DovraVoice/1.0 (benchmark)", "Expect:"}) {
            headers_ = curl_slist_append(headers_, line);
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BareClient::collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    }
    ~BareClient() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    bool post() {
        answer_.clear();
        long status = 0;
        bool ok = curl_easy_perform(easy_) == CURLE_OK &&
                  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                  status == 200;
        benchmark::DoNotOptimize(answer_.data());
        return ok;
    }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    }

    std::string url_;
    std::string body_;
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string answer_;
};

// The program's way: the service client on its transport, JSON in and out.
struct ProgramClient {
    explicit ProgramClient(std::size_t bytes)
        : transport(std::make_shared<dovra::URLSessionTransport>(kAgent)),
          api(standin().baseUrl() + "/_standin", transport,
              [](bool, std::stop_token) { return std::string(kToken); }),
          body(bodyOf(bytes)),
          request(dovra::DovraAPI::jsonRequest(api.url("echo"), body,
                                               dovra::DovraAPI::defaultTimeout, kToken)) {}

    void post() {
        benchmark::DoNotOptimize(api.postJSON("echo", body, dovra::DovraAPI::defaultTimeout, {}));
    }

    bool send() {
        dovra::HTTPResponse answer = transport->send(request, {});
        benchmark::DoNotOptimize(answer.data.data());
        return answer.status == 200;
    }

    std::shared_ptr<dovra::URLSessionTransport> transport;
    dovra::DovraAPI api;
    dovra::Json body;
    dovra::HTTPRequest request;  // as the client builds it, for the transport alone
};

std::size_t sizeOf(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0));
}

void BM_BareLibcurlPost(benchmark::State& state) {
    BareClient bare(sizeOf(state));
    for (auto _ : state) {
        if (!bare.post()) {
            state.SkipWithError("the bare request failed");
            break;
        }
    }
}

void BM_TransportPost(benchmark::State& state) {
    ProgramClient client(sizeOf(state));
    for (auto _ : state) {
        if (!client.send()) {
            state.SkipWithError("the request failed");
            break;
        }
    }
}

void BM_DovraApiPost(benchmark::State& state) {
    ProgramClient client(sizeOf(state));
    for (auto _ : state) client.post();
}

// All three in turn, each iteration timed per client; counters give the mean times and the
// ratios to the bare baseline.
void BM_InterleavedRatios(benchmark::State& state) {
    BareClient bare(sizeOf(state));
    ProgramClient client(sizeOf(state));
    Clock::duration bareTime{}, transportTime{}, apiTime{};
    bool failed = false;
    auto timed = [](Clock::duration& total, auto&& call) {
        auto start = Clock::now();
        bool ok = call();
        total += Clock::now() - start;
        return ok;
    };
    auto bareOnce = [&] { return timed(bareTime, [&] { return bare.post(); }); };
    auto transportOnce = [&] { return timed(transportTime, [&] { return client.send(); }); };
    auto apiOnce = [&] {
        return timed(apiTime, [&] {
            client.post();
            return true;
        });
    };
    std::size_t turn = 0;
    for (auto _ : state) {
        // The order turns each time, so no client always comes first after the others.
        switch (turn++ % 3) {
            case 0:
                failed = !bareOnce() || !transportOnce() || !apiOnce();
                break;
            case 1:
                failed = !transportOnce() || !apiOnce() || !bareOnce();
                break;
            default:
                failed = !apiOnce() || !bareOnce() || !transportOnce();
                break;
        }
        if (failed) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["bare_us"] = micros(bareTime);
    state.counters["transport_us"] = micros(transportTime);
    state.counters["api_us"] = micros(apiTime);
    state.counters["transport_ratio"] = micros(transportTime) / micros(bareTime);
    state.counters["api_ratio"] = micros(apiTime) / micros(bareTime);
}

void sizes(benchmark::internal::Benchmark* b) { dovra::bench::applySizes(b, {256, 64 * 1024}); }

BENCHMARK(BM_BareLibcurlPost)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_TransportPost)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_DovraApiPost)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_InterleavedRatios)->Apply(sizes)->UseRealTime();

}  // namespace
