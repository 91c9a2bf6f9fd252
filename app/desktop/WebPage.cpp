#include "desktop/WebPage.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace dovra {
namespace {

QUrl webPageUrl(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return {};
    const QString scheme = parsed.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
    return parsed;
}

}  // namespace

bool isOpenableWebPage(const std::string& url) { return !webPageUrl(url).isEmpty(); }

bool openWebPage(const std::string& url) {
    const QUrl page = webPageUrl(url);
    return !page.isEmpty() && QDesktopServices::openUrl(page);
}

std::string mailDraftUrl(const std::string& body) {
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(body));
    return "mailto:?body=" + encoded.toStdString();
}

bool openMailDraft(const std::string& body) {
    const QUrl draft = QUrl::fromEncoded(QByteArray::fromStdString(mailDraftUrl(body)));
    return draft.isValid() && QDesktopServices::openUrl(draft);
}

}  // namespace dovra
