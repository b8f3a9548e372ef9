#include "fuzz/language_model.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace fuzz::model {

namespace {

struct Language {
  const char* code;  // five characters, letter case counts
  const char* name;  // the SMBIOS long-format name
};
// Some rows name a different region on each side; they stand as the platform has always
// published them.
constexpr Language kLanguages[] = {
    {"en-US", "en|US|iso8859-1"}, {"fr-FR", "fr|FR|iso8859-1"}, {"es-ES", "es|ES|iso8859-1"},
    {"de-DE", "de|DE|iso8859-1"}, {"ru-RU", "ru|RU|iso8859-5"}, {"zh-ch", "zh|CN|unicode"},
    {"ko-KR", "ko|KR|unicode"},   {"ja-JP", "ja|JP|unicode"},   {"it-IT", "it|IT|iso8859-1"},
    {"da-DK", "da|DK|iso8859-1"}, {"fi-FI", "fi|FI|iso8859-1"}, {"nl-NL", "nl|NL|iso8859-1"},
    {"nb-NO", "no|NO|iso8859-1"}, {"pt-BR", "pt|PT|iso8859-1"}, {"sv-FI", "sv|SE|iso8859-1"},
};

constexpr std::size_t kCell = 6;
constexpr std::size_t kCodeLength = 5;
constexpr std::size_t kFormattedLength = 0x16;
constexpr std::size_t kStructureRoom = 1024;
constexpr std::size_t kInstallableLanguages = 0x04;
constexpr std::size_t kReserved = 0x06;
constexpr std::size_t kReservedBytes = 15;
constexpr std::size_t kCurrentLanguage = 0x15;

const char* NameOf(const std::uint8_t* code) {
  for (const Language& language : kLanguages) {
    if (std::memcmp(language.code, code, kCodeLength) == 0) return language.name;
  }
  return nullptr;
}

}  // namespace

Bytes LanguageStructure(const Bytes& codes, const std::array<std::uint8_t, 5>& selected,
                        std::uint8_t reserved) {
  Bytes s(kFormattedLength, 0);
  s[0] = 13;
  s[1] = kFormattedLength;
  Put(s, 2, 2, kAutomaticHandle);
  std::fill(s.begin() + kReserved, s.begin() + kReserved + kReservedBytes, reserved);
  std::uint8_t strings = 0;
  for (std::size_t i = 0; i < codes.size() / kCell; ++i) {
    const std::uint8_t* code = codes.data() + kCell * i;
    const char* name = NameOf(code);
    if (name == nullptr) continue;
    const std::string_view text(name);
    if (s.size() + text.size() + 2 > kStructureRoom) break;
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
    ++strings;
    if (std::memcmp(code, selected.data(), kCodeLength) == 0) s[kCurrentLanguage] = strings;
  }
  s.push_back(0);
  if (strings == 0) s.push_back(0);
  s[kInstallableLanguages] = strings;
  return s;
}

}  // namespace fuzz::model
