#include "tools/jedec_makers.h"

#include <iterator>
#include <span>

namespace tools {
namespace {

struct Maker {
  std::uint8_t code;
  const char* name;
};
constexpr Maker kBank1[] = {
    {0x04, "Fujitsu"},       {0x07, "Hitachi"},
    {0x89, "Intel"},         {0x10, "NEC"},
    {0x1C, "Mitsubishi"},    {0x1F, "Atmel"},
    {0x20, "SGS/Thomson"},   {0xA4, "IBM"},
    {0x2C, "Micron"},        {0xAD, "Hynix Semiconductor"},
    {0xB0, "Sharp"},         {0xBF, "SST"},
    {0x40, "Mosel Vitelic"}, {0x3E, "Sun Micro"},
    {0x62, "Sanyo"},         {0x97, "Texas Instrume"},
    {0x98, "Toshiba"},       {0xB3, "IDT"},
    {0xC1, "Infineon"},      {0xC2, "Macronix"},
    {0x45, "SanDisk"},       {0xCE, "Samsung"},
    {0xDA, "Winbond"},       {0xE0, "LG Semi"},
};
constexpr Maker kBank2[] = {{0x7A, "Apacer"}, {0x4F, "Transcend"}, {0x98, "Kingston"}};
constexpr Maker kBank3[] = {{0x9E, "Corsair"}, {0xFE, "Elpida"}};
constexpr Maker kBank4[] = {{0x0B, "Nanya"}, {0x25, "Kingmax"}};
constexpr Maker kBank5[] = {{0xCB, "A-DATA"}};
constexpr Maker kBank6[] = {{0x51, "Qimonda"}, {0x57, "AENEON"}};
// Today's makers; none of their codes stands in its bank above.
constexpr Maker kTodaysBank2[] = {{0x94, "Smart Modular"}};
constexpr Maker kTodaysBank5[] = {
    {0xCD, "G.Skill"}, {0xEF, "Team Group"}, {0x43, "Ramaxel Technology"}};
constexpr Maker kTodaysBank6[] = {{0x9B, "Crucial Technology"}, {0x02, "Patriot Memory"}};

constexpr std::span<const Maker> kBanks[] = {kBank1, kBank2, kBank3, kBank4, kBank5, kBank6};
constexpr std::span<const Maker> kTodaysBanks[] = {{}, kTodaysBank2, {},
                                                   {}, kTodaysBank5, kTodaysBank6};

}  // namespace

std::string_view JedecMakerName(std::size_t bankIndex, std::uint8_t code, bool todaysMakers) {
  if (bankIndex >= std::size(kBanks)) return "Undefined";
  for (const Maker& maker : kBanks[bankIndex]) {
    if (maker.code == code) return maker.name;
  }
  if (todaysMakers) {
    for (const Maker& maker : kTodaysBanks[bankIndex]) {
      if (maker.code == code) return maker.name;
    }
  }
  return "Undefined";
}

}  // namespace tools
