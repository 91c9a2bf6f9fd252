#pragma once

#include <string>

namespace dovra {

// A newer released version and where to get it.
struct UpdateNotice {
    std::string version;  // as the manifest writes it (shown in the menu)
    std::string link;     // the manifest's trusted link, or the fallback download page

    bool operator==(const UpdateNotice&) const = default;
};

}  // namespace dovra
