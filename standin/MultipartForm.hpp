#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovra::standin {

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::string body;
};

// Reads a multipart/form-data body strictly, the way the client writes it: every line ends
// with CR LF, each part has a Content-Disposition line naming it and at most a Content-Type
// line besides, and the body ends with the closing delimiter and its line break. Throws
// std::invalid_argument saying what is wrong.
std::vector<MultipartPart> parseMultipartForm(const std::string& contentType,
                                              const std::string& body);

// `parts` laid out as the client lays them out, for a server that reads multipart bodies part
// by part and must hand routes the body whole.
std::string formMultipartBody(const std::string& boundary, const std::vector<MultipartPart>& parts);

// The boundary parameter of a "multipart/form-data" content type; throws
// std::invalid_argument when the type is another or has none.
std::string multipartBoundary(const std::string& contentType);

}  // namespace dovra::standin
