/*
 * Fills a new buffer from OpenSSL's generator, in pieces because RAND_bytes takes an int length; a
 * count of zero skips the loop and gives an empty buffer.
 */
#include "foundation/Bytes.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace dovra {

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        auto chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(out.data() + done, chunk) != 1)
            throw std::runtime_error("RAND_bytes failed");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

}  // namespace dovra
