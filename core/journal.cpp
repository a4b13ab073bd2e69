#include "core/history.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "platform/files.h"

namespace core {

namespace {

std::string SwitchWord(const std::string& value) {
  if (value == "1" || value == "-1" || value == "True") return " Включение "_w;
  if (value == "0" || value == "False") return " Отключение "_w;
  return "";
}

// One call is one journal line, whatever bytes a text holds.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string VariableEvent(int32_t index, const std::string& value, const std::string& text) {
  // An index that names no variable (the HMI passes 0 for an unknown name)
  // gives empty title and name.
  std::string event = " ";
  if (index >= 1 && index <= PeremCount) {
    const Tx2& v = Perem[index];
    event = v.ObjectTitle + " " + ShownName(v);
  }
  event += text.empty() ? SwitchWord(value) : " " + text;
  return event;
}

}  // namespace

void WriteRegEvent(const std::string& /*name*/, int32_t index, const std::string& value,
                   const std::string& text, bool text_only) {
  const platform::DateTime now = platform::LocalNow();
  const std::string path = PrepareDayFolder(now) + std::string(kJournalFileName);
  const std::string event = text_only ? text : VariableEvent(index, value, text);
  platform::AppendToFile(path, TimeOfDayText(now) + " " + OneLine(event) + "\n");
}

}  // namespace core
