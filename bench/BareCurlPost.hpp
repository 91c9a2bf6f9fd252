#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The least a client can do for a POST: one libcurl easy handle, made once and reused so its
// connection stays open, posting given headers and bytes to one URL. The baseline the
// benchmarks measure the program's requests against.
class BareCurlPost {
public:
    explicit BareCurlPost(std::string url) : url_(std::move(url)), easy_(curl_easy_init()) {
        if (easy_ == nullptr) throw std::runtime_error("no curl handle");
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BareCurlPost::collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    }
    ~BareCurlPost() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    BareCurlPost(const BareCurlPost&) = delete;
    BareCurlPost& operator=(const BareCurlPost&) = delete;

    // The address of the posts that follow; the connection stays open for the same host.
    void at(std::string url) {
        url_ = std::move(url);
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    }

    // The headers ("Name: value") and a copy of the body of the posts that follow; "Expect:"
    // is added so the body goes at once.
    void use(const std::vector<std::string>& headers, std::span<const std::uint8_t> body) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        for (const std::string& line : headers)
            headers_ = curl_slist_append(headers_, line.c_str());
        headers_ = curl_slist_append(headers_, "Expect:");
        body_.assign(body.begin(), body.end());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body_.data()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }

    // One POST; true on a 200 answer. The answer is read whole and kept until the next post.
    bool perform() {
        answer_.clear();
        long status = 0;
        return curl_easy_perform(easy_) == CURLE_OK &&
               curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }
    const std::string& answer() const { return answer_; }

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    }

    std::string url_;
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::vector<std::uint8_t> body_;
    std::string answer_;
};
