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

// Whether `address` is a plain local@domain we may hand to the mail program as "mailto:":
// one "@" with text on both sides, a domain of letters, digits, dots and hyphens, and nothing
// that would add recipients, headers or a body ("?", "&", "%", ",", ";", spaces, line breaks,
// any other control character).
bool isOpenableMailAddress(const std::string& address);
// Opens a new message to `address` in the user's mail program through the desktop's URL
// handler (no shell). False when the address is refused or no handler could be started.
bool openMailAddress(const std::string& address);

// The mail composer's URL for a new message whose body is `body` and nothing else:
// "mailto:?body=" and the body percent-encoded as UTF-8.
std::string mailDraftUrl(const std::string& body);
// Opens a new message with that body in the user's mail program through the desktop's URL
// handler. False when no handler could be started.
bool openMailDraft(const std::string& body);

}  // namespace dovra
