/*
 * Vets URLs and mail addresses before handing them to QDesktopServices, which starts whatever
 * program the desktop has for them. The "is openable" tests and the open functions share the same
 * checks, so a link that tests as openable is not refused later by a different rule. Mail drafts
 * take the other path: their body is free text, so it is escaped instead of checked.
 */
#include "desktop/WebPage.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <string_view>

namespace dovra {
namespace {

QUrl webPageUrl(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return {};
    const QString scheme = parsed.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
    return parsed;
}

// Compares ranges instead of calling isalnum, so the locale plays no part and the bytes of
// non-ASCII UTF-8 text are refused.
bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The local part's characters that mean nothing to a "mailto:" URL.
bool isLocalCharacter(char c) {
    return isAsciiAlphanumeric(c) ||
           std::string_view(".!$'*+-/=^_`{|}~").find(c) != std::string_view::npos;
}

bool isDomainCharacter(char c) { return isAsciiAlphanumeric(c) || c == '.' || c == '-'; }

}  // namespace

bool isOpenableMailAddress(const std::string& address) {
    const std::size_t at = address.find('@');
    // For "ann@", at is 3 and the size 4, so 3 + 1 >= 4 refuses it. Past this line both parts have
    // at least one character, which front() and back() below need.
    if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return false;
    const std::string_view local(address.data(), at);
    const std::string_view domain = std::string_view(address).substr(at + 1);
    if (!std::all_of(local.begin(), local.end(), isLocalCharacter)) return false;
    // This also refuses a second "@": "a@b@c" splits at the first one, leaving the domain "b@c".
    if (!std::all_of(domain.begin(), domain.end(), isDomainCharacter)) return false;
    if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-') return false;
    return domain.find("..") == std::string_view::npos;
}

bool openMailAddress(const std::string& address) {
    if (!isOpenableMailAddress(address)) return false;
    const QUrl mail(QString::fromStdString("mailto:" + address), QUrl::StrictMode);
    return mail.isValid() && QDesktopServices::openUrl(mail);
}

bool isOpenableWebPage(const std::string& url) { return !webPageUrl(url).isEmpty(); }

bool openWebPage(const std::string& url) {
    const QUrl page = webPageUrl(url);
    return !page.isEmpty() && QDesktopServices::openUrl(page);
}

std::string mailDraftUrl(const std::string& body) {
    // Escapes the characters that would end the body or start another field: "a b&c" becomes
    // "a%20b%26c".
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(body));
    return "mailto:?body=" + encoded.toStdString();
}

bool openMailDraft(const std::string& body) {
    // The text is already percent-encoded, so it is read as encoded bytes; the "%26" of an "&"
    // stays part of the body.
    const QUrl draft = QUrl::fromEncoded(QByteArray::fromStdString(mailDraftUrl(body)));
    return draft.isValid() && QDesktopServices::openUrl(draft);
}

}  // namespace dovra
