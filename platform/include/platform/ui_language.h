// The interface language of every program of the suite: Chinese only when both the user's and the
// system's language are Simplified Chinese of the mainland (language id 2052), else English. One
// rule for all, so that a program started by another (the client restarted by the update program)
// speaks the language its starter spoke.
#pragma once
#include <string>

namespace platform {

// "zh_CN", "zh_CN.UTF-8", "zh_CN.GB18030@..." and the like; "C", empty and others are not.
bool IsChineseLocale(const std::string& localeName);
// The user's locale: LC_ALL, LC_MESSAGES or LANG, the first that is set.
std::string UserLocaleName();
// The system's: LANG in <etcDir>/default/locale (quotes taken off); empty when not there.
std::string SystemLocaleName(const std::string& etcDir = "/etc");
// The rule over its parts: the user's locale and, when set, the first language of the user's
// LANGUAGE list, and the system's locale.
bool ChineseUiFor(const std::string& userLocale, const std::string& languageList,
                  const std::string& systemLocale);
// The rule for this process: its environment and the system's locale.
bool ChineseUi(const std::string& etcDir = "/etc");

}  // namespace platform
