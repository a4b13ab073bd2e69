/*
 * Implements the table of type identifications and the captions of the causes of transmission. The
 * table is filled by AddStationTypes when it is constructed. It lives in a never-destroyed static,
 * so entry pointers from FindByCode and FindByName stay valid through process exit. Both lookups
 * are linear. Add refuses an entry past kCapacity, or one whose code or name is already present.
 */
#include "iec104/type_ident.h"

#include <algorithm>

#include "platform/cp1251.h"

namespace iec104 {

TTypeIdentList::TTypeIdentList() {
  items_.reserve(kCapacity);
  AddStationTypes();
}

bool TTypeIdentList::Add(TTypeIdent entry) {
  if (Count() >= kCapacity) return false;
  const bool present = std::any_of(items_.begin(), items_.end(), [&](const TTypeIdent& t) {
    return t.Code == entry.Code || t.Name == entry.Name;
  });
  if (present) return false;
  items_.push_back(std::move(entry));
  return true;
}

const TTypeIdent* TTypeIdentList::FindByCode(int32_t code) const {
  for (const TTypeIdent& t : items_)
    if (t.Code == code) return &t;
  return nullptr;
}

const TTypeIdent* TTypeIdentList::FindByName(NameTypeIdent name) const {
  for (const TTypeIdent& t : items_)
    if (t.Name == name) return &t;
  return nullptr;
}

const TTypeIdentList& TypeIdentList() {
  static const TTypeIdentList& list = *new TTypeIdentList;  // never destroyed
  return list;
}

namespace {

constexpr int32_t kFirstGroupCause = 21;
constexpr int32_t kLastGroupCause = 36;
constexpr int32_t kFirstCounterGroupCause = 38;
constexpr int32_t kLastCounterGroupCause = 41;

// Captions are indexed by the value of the cause of transmission. Causes 21 to 36 name
// interrogation groups 1 to 16, and causes 38 to 41 name counter groups 1 to 4. Example: cause 23
// becomes group 3.
std::array<std::string, kCotNameCount> BuildCotNames() {
  std::array<std::string, kCotNameCount> n;
  n[0] = "не используется"_w;
  n[1] = "периодическая передача"_w;
  n[2] = "фоновое сканирование"_w;
  n[3] = "спорадическая передача"_w;
  n[4] = "сообщение об инициализации"_w;
  n[5] = "запрос или запрашиваемые данные"_w;
  n[6] = "активация"_w;
  n[7] = "подтверждение активации"_w;
  n[8] = "деактивация"_w;
  n[9] = "подтверждение деактивации"_w;
  n[10] = "завершение активации"_w;
  n[11] = "обратная информация,вызванная удаленной командой"_w;
  n[12] = "обратная информация,вызванная местной командой"_w;
  n[13] = "передача файлов"_w;
  for (int32_t c = 14; c <= 19; ++c) n[c] = "резерв"_w;
  n[20] = "общий опрос"_w;
  for (int32_t c = kFirstGroupCause; c <= kLastGroupCause; ++c)
    n[c] = "опрос группы "_w + std::to_string(c - kFirstGroupCause + 1);
  n[37] = "общий опрос счетчиков"_w;
  for (int32_t c = kFirstCounterGroupCause; c <= kLastCounterGroupCause; ++c)
    n[c] = "запрос счетчиков группы "_w + std::to_string(c - kFirstCounterGroupCause + 1);
  n[42] = "резерв"_w;
  n[43] = "резерв"_w;
  n[44] = "неизвестный тип идентификатора"_w;
  n[45] = "неизвестная причина передачи"_w;
  n[46] = "неизвестный общий адрес станции"_w;
  n[47] = "неизвестный адрес объекта информации"_w;
  return n;
}

}  // namespace

const std::array<std::string, kCotNameCount>& CotNames() {
  // The captions are built on the first call and never destroyed, so references stay valid during
  // exit.
  static const auto& names = *new std::array<std::string, kCotNameCount>(BuildCotNames());
  return names;
}

}  // namespace iec104
