#pragma once

#include <string>

namespace dovra {

// Whether `url` is a web page we may hand to the browser: a well-formed http or https URL
// with a host. Sign-in pages come from our configuration, but a file or script URL must
// never reach the desktop's opener.
bool isOpenableWebPage(const std::string& url);

// Opens `url` in the user's browser through the desktop's URL handler (no shell, no command
// line made of text). False when the URL is refused or no handler could be started.
bool openWebPage(const std::string& url);

}  // namespace dovra
