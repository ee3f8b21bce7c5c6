#include "platform/ui_language.h"

#include <cstdlib>
#include <fstream>

namespace platform {

bool IsChineseLocale(const std::string& localeName) {
    return localeName.rfind("zh_CN", 0) == 0 || localeName.rfind("zh-CN", 0) == 0 ||
           localeName.rfind("zh_Hans", 0) == 0;
}

std::string UserLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

std::string SystemLocaleName(const std::string& etcDir) {
    std::ifstream in(etcDir + "/default/locale");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("LANG=", 0) != 0) continue;
        std::string v = line.substr(5);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

bool ChineseUiFor(const std::string& userLocale, const std::string& languageList,
                  const std::string& systemLocale) {
    // LANGUAGE ranks the user's languages above the locale's own ("en:zh_CN" asks for English).
    const std::string first = languageList.substr(0, languageList.find(':'));
    return IsChineseLocale(userLocale) && (first.empty() || IsChineseLocale(first)) &&
           IsChineseLocale(systemLocale);
}

bool ChineseUi(const std::string& etcDir) {
    const char* language = std::getenv("LANGUAGE");
    return ChineseUiFor(UserLocaleName(), language ? language : "", SystemLocaleName(etcDir));
}

}  // namespace platform
