/*
 * Holds the platform-independent rules behind SystemInfo. A POSIX locale name maps to a Windows
 * language identifier through a fixed table, and free block counts become whole mebibytes.
 */
#include "system/SystemInfo.h"

#include <string>

namespace zk {
namespace {

struct LocaleEntry {
  const char* prefix;  // language, or language_TERRITORY; the longest match wins
  int id;
};

// Windows language identifiers for POSIX locales.
constexpr LocaleEntry kLocales[] = {
    {"en", 1033},    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105},
    {"zh", 2052},    {"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_TW", 1028}, {"zh_HK", 3076},
    {"nl", 1043},    {"nl_BE", 2067}, {"fr", 1036},    {"fr_BE", 2060}, {"fr_CA", 3084},
    {"fr_CH", 4108}, {"de", 1031},    {"de_AT", 3079}, {"de_CH", 2055}, {"it", 1040},
    {"it_CH", 2064}, {"ja", 1041},    {"es", 3082},    {"es_MX", 2058}, {"pt", 2070},
    {"pt_PT", 2070}, {"pt_BR", 1046}, {"ar", 1025},    {"ar_EG", 3073}, {"ko", 1042},
    {"ru", 1049},    {"pl", 1045},    {"tr", 1055},    {"sv", 1053},    {"he", 1037},
};

}  // namespace

// Cuts the codeset and modifier, tries an exact table match, then the language alone, else 1033.
// "pt_BR.UTF-8" becomes "pt_BR", an exact match giving 1046; "pt_AO" has no exact entry and falls
// back to "pt", giving 2070.
int WindowsLanguageIdForLocale(const std::string& locale) {
  // "ll_TT.codeset@modifier" -> "ll_TT"
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  std::string lang = name.substr(0, name.find('_'));
  if (name.empty() || name == "C" || name == "POSIX") return 1033;
  for (const auto& e : kLocales)
    if (name == e.prefix) return e.id;
  for (const auto& e : kLocales)
    if (lang == e.prefix) return e.id;
  return 1033;
}

std::uint32_t FreeMegabytes(std::uint64_t freeBlocks, std::uint64_t fragmentSize) {
  // The shift drops partial mebibytes: 1000 blocks of 4096 bytes make 4096000 bytes, and >> 20
  // gives 3. The result is then truncated to 32 bits.
  return static_cast<std::uint32_t>((freeBlocks * fragmentSize) >> 20);
}

}  // namespace zk
