/*
 * Reads and writes multipart/form-data bodies in one fixed layout. parseMultipartForm takes the
 * boundary from the content type, cuts the body at its delimiters and gives the slices to
 * readPart, which copies what it keeps into a MultipartPart. formMultipartBody lays parts out in
 * the same form, so its output can be read back. Whatever departs from the layout throws
 * std::invalid_argument instead of being skipped over.
 */
#include "MultipartForm.hpp"
#include "foundation/Ascii.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace dovra::standin {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// A quoted parameter value such as name="audio" in a Content-Disposition line.
std::optional<std::string> quotedParameter(std::string_view line, std::string_view parameter) {
    // The leading "; " keeps a search for name from matching inside filename="a.wav". It also
    // means that exactly one space must follow the semicolon.
    const std::string key = "; " + std::string(parameter) + "=\"";
    const auto at = line.find(key);
    // A missing parameter is left to the caller to judge; one without its closing quote throws.
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = line.find('"', start);
    if (end == std::string_view::npos)
        throw std::invalid_argument("unterminated " + std::string(parameter));
    return std::string(line.substr(start, end - start));
}

MultipartPart readPart(std::string_view part) {
    // The first blank line ends the headers, so later blank lines belong to the body and are kept.
    const auto headerEnd = part.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos)
        throw std::invalid_argument("a part without a blank line");
    std::string_view headers = part.substr(0, headerEnd);
    MultipartPart result;
    result.body = std::string(part.substr(headerEnd + 4));
    bool named = false;
    while (!headers.empty()) {
        const auto lineEnd = headers.find(kCRLF);
        // The last header line has no line break left, as the cut at headerEnd removed it. lineEnd
        // is then npos, substr takes the rest, and headers becomes empty to end the loop.
        const std::string_view line = headers.substr(0, lineEnd);
        headers =
            lineEnd == std::string_view::npos ? std::string_view() : headers.substr(lineEnd + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            throw std::invalid_argument("a part header without a colon");
        // Header names are matched in any ASCII case; "form-data;" and the parameter names below
        // must be in lower case.
        const std::string name = asciiLowercased(line.substr(0, colon));
        const std::string_view value = trimmedBlanks(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (named) throw std::invalid_argument("two Content-Disposition lines");
            if (!value.starts_with("form-data;"))
                throw std::invalid_argument("a part that is not form-data");
            auto fieldName = quotedParameter(value, "name");
            if (!fieldName || fieldName->empty())
                throw std::invalid_argument("a part without a name");
            result.name = std::move(*fieldName);
            // Stays nullopt for a plain field, while filename="" gives an empty string, so the two
            // can be told apart.
            result.filename = quotedParameter(value, "filename");
            named = true;
        } else if (name == "content-type") {
            if (result.contentType) throw std::invalid_argument("two Content-Type lines");
            result.contentType = std::string(value);
        } else {
            throw std::invalid_argument("an unexpected part header: " + name);
        }
    }
    // Also catches a part whose header block is empty, for which the loop never ran.
    if (!named) throw std::invalid_argument("a part without Content-Disposition");
    return result;
}

}  // namespace

std::string multipartBoundary(const std::string& contentType) {
    // The lowered copy serves to find the keywords in any case. The boundary itself is cut from
    // the original, because its case matters when it is compared with the body; the index fits
    // both strings as lowering keeps the length.
    const std::string lowered = asciiLowercased(contentType);
    if (!lowered.starts_with("multipart/form-data")) {
        throw std::invalid_argument("the content type is not multipart/form-data");
    }
    const auto at = lowered.find("boundary=");
    if (at == std::string::npos) throw std::invalid_argument("the content type names no boundary");
    // 9 is the length of "boundary=". From `boundary="abC"; charset=x` this and the next steps
    // leave "abC" in quotes, then abC without them.
    std::string boundary = contentType.substr(at + 9);
    boundary = std::string(trimmedBlanks(boundary.substr(0, boundary.find(';'))));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    // RFC 2046 allows a boundary of 1 to 70 characters.
    if (boundary.empty() || boundary.size() > 70)
        throw std::invalid_argument("a boundary of a bad length");
    return boundary;
}

// The line break after a part's body belongs to the next delimiter, and the parser does not count
// it as content. A body that ends in its own line break therefore keeps it.
std::string formMultipartBody(const std::string& boundary,
                              const std::vector<MultipartPart>& parts) {
    std::string body;
    for (const MultipartPart& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\n";
        if (part.contentType) body += "Content-Type: " + *part.contentType + "\r\n";
        body += "\r\n" + part.body + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::vector<MultipartPart> parseMultipartForm(const std::string& contentType,
                                              const std::string& text) {
    const std::string boundary = multipartBoundary(contentType);
    const std::string first = "--" + boundary + "\r\n";
    // Begins with the line break so that it is left out of the part before it. The closing "--" or
    // the line break that follows is checked separately.
    const std::string between = "\r\n--" + boundary;
    const std::string_view body(text);
    // No text is accepted ahead of the first delimiter.
    if (!body.starts_with(first))
        throw std::invalid_argument("the body does not start with the boundary");

    std::vector<MultipartPart> parts;
    std::size_t at = first.size();
    for (;;) {
        // With boundary b, "--b\r\n" puts `at` at 5; the part runs up to the next "\r\n--b", and
        // the rest after that decides whether to go on or stop.
        const auto end = body.find(between, at);
        if (end == std::string_view::npos)
            throw std::invalid_argument("the body has no closing delimiter");
        parts.push_back(readPart(body.substr(at, end - at)));
        const std::string_view rest = body.substr(end + between.size());
        // The rest must equal this exactly, so text after the closing delimiter is refused.
        if (rest == "--\r\n") return parts;
        if (!rest.starts_with(kCRLF))
            throw std::invalid_argument("a delimiter not followed by a line break");
        at = end + between.size() + kCRLF.size();
    }
}

}  // namespace dovra::standin
