#pragma once
// The web addresses of the Support tab: where its links and social buttons lead, and the news
// page. The links are the product's own pages; the news comes from a server set in the settings
// (none is built in: without one the tab shows its cached copy or the no-information text).
#include "manager/shell/ManagerSettings.h"

namespace SupportLinks {

constexpr const char* kForum = "https://forum.zelvor.net/";
constexpr const char* kFacebook = "https://www.facebook.com/zelvor";
constexpr const char* kYoutube = "https://www.youtube.com/@zelvor";
constexpr const char* kGooglePlus = "https://plus.google.com/+zelvor";

// The web server of the news page (scheme and host, such as "https://www.zelvor.net").
inline constexpr ManagerSettings::Key<const char*> kNewsServer{"Support_NewsServer", ""};
constexpr const char* kNewsPath = "/newsPages/VEVozizor/news.htm";
constexpr const char* kNewsCacheFile = "news.htm";

} // namespace SupportLinks
