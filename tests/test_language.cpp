#include "common/language.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

using namespace wanlog;

namespace {

struct Case {
    const char *what;
    std::initializer_list<std::pair<const char *, const char *>> environment;
    Language expected;
};

QProcessEnvironment environmentOf(const Case &c) {
    QProcessEnvironment environment;
    for (const auto &[name, value] : c.environment)
        environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return environment;
}

} // namespace

TEST(Language, TheEnvironmentChoosesAsGettextReadsIt) {
    const Case cases[] = {
        {"nothing set", {}, Language::German},
        {"C", {{"LANG", "C"}}, Language::German},
        {"POSIX", {{"LC_ALL", "POSIX"}}, Language::German},
        {"C.UTF-8", {{"LANG", "C.UTF-8"}}, Language::German},
        {"German", {{"LANG", "de_DE.UTF-8"}}, Language::German},
        {"Austrian German", {{"LANG", "de_AT.UTF-8@euro"}}, Language::German},
        {"English", {{"LANG", "en_US.UTF-8"}}, Language::English},
        {"French is English", {{"LANG", "fr_FR.UTF-8"}}, Language::English},
        {"LC_MESSAGES over LANG",
         {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}},
         Language::English},
        {"LC_ALL over both",
         {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "en_GB"}, {"LC_ALL", "de_CH.UTF-8"}},
         Language::German},
        {"an empty LC_ALL counts as unset", {{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, Language::English},
        {"LC_ALL=C overrides an English LANG", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, Language::German},
        {"LANGUAGE over the locale", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en_US:de"}}, Language::English},
        {"LANGUAGE's first known entry",
         {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:de:en"}},
         Language::German},
        {"LANGUAGE without a known entry",
         {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:it"}},
         Language::German},
        {"LANGUAGE is ignored under C", {{"LANG", "C"}, {"LANGUAGE", "en"}}, Language::German},
        {"LANGUAGE is ignored with no locale", {{"LANGUAGE", "en"}}, Language::German},
    };
    for (const Case &c : cases)
        EXPECT_EQ(languageFrom(environmentOf(c)), c.expected) << c.what;
}

TEST(Language, CodesNameTheTranslationFiles) {
    EXPECT_EQ(languageCode(Language::German), QStringLiteral("de"));
    EXPECT_EQ(languageCode(Language::English), QStringLiteral("en"));
}
