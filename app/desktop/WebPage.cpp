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

}  // namespace dovra
