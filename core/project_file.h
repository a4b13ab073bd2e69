#pragma once

#include <cstdint>
#include <string>

// The project file "main.gpr" and the settings file "cnf.ini", read once at
// start into the variable table and the global tables and settings.

// Room of each list that has no fixed size (mapping tables, HMI users, scheme
// pages and their rules, extra menu pages, OPC UA client connections). No real
// project comes near it; entries beyond it are read and skipped so that the
// values after the list stay in place.
inline constexpr int32_t kProjectListRoom = 15000;

// Reads ProjectFileName. A missing file reads nothing: 0 variables, every
// table and setting as it was. A failure up to and including the alarm-type
// list leaves by exception (the start ends); a failure after it ends the
// loading silently and the settings not yet read keep their values.
void LoadProjectFile();

// The same from the file's bytes.
void LoadProjectText(std::string content);

// Sets PollLogEnabled from "cnf.ini" next to the project file: on when the
// value of [Save_Obmen_v_File] Save_Obmen_v_File begins with "1".
void ReadSettingsIni();
