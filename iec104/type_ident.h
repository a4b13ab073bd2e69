#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace iec104 {

// The type identifications the station knows; the value is the ordinal, not
// the code on the wire.
enum class NameTypeIdent : uint8_t {
  M_EMPTY,
  M_SP_NA,
  M_SP_TA,
  M_DP_NA,
  M_DP_TA,
  M_ST_NA,
  M_ST_TA,
  M_BO_NA,
  M_BO_TA,
  M_ME_NA,
  M_ME_TA,
  M_ME_NB,
  M_ME_TB,
  M_ME_NC,
  M_ME_TC,
  M_IT_NA,
  M_IT_TA,
  M_EP_TA,
  M_EP_TB,
  M_EP_TC,
  M_PS_NA,
  M_ME_ND,
  M_SP_TB,
  M_DP_TB,
  M_ST_TB,
  M_BO_TB,
  M_ME_TD,
  M_ME_TE,
  M_ME_TF,
  M_IT_TB,
  M_EP_TD,
  M_EP_TE,
  M_EP_TF,
  C_SC_NA,
  C_DC_NA,
  C_RC_NA,
  C_SE_NA,
  C_SE_NB,
  C_SE_NC,
  C_BO_NA,
  M_EI_NA,
  C_IC_NA,
  C_CI_NA,
  C_SC_TA,
  C_DC_TA,
  C_RC_TA,
  C_SE_TA,
  C_SE_TB,
  C_SE_TC,
  C_BO_TA,
  C_RD_NA,
  C_CS_NA,
  C_TS_NA,
  C_RP_NA,
  C_CD_NA,
  C_TS_TA,
  P_ME_NA,
  P_ME_NB,
  P_ME_NC,
  P_AC_NA,
  F_FR_NA,
  F_SR_NA,
  F_SC_NA,
  F_LS_NA,
  F_AF_NA,
  F_SG_NA,
  F_DR_NA,
  M_BO_TC,
  M_ME_NE,
  M_ME_TI,
  M_ME_TJ,
  M_CB_TA,
  M_CB_TB,
  M_CB_TC,
};

// The value kind of an information element.
enum class TDataType : uint8_t {
  U0,
  TS1,
  TS2,
  TS8,
  TS32,
  TS16IZM,
  BS8,
  U1,
  U2,
  I32,
  U5,
  U6,
  U7,
  I16,
  F16,
  F4,
  RZ3,
  CSC,
  CDC,
  CRC,
  CI2,
};

// The state of a double point, in its information element (DIQ) and in a
// double command (DCO): the two low bits.
inline constexpr uint8_t kDoubleStateMask = 0x03;

// How an information element carries its quality.
enum class TQualityType : uint8_t { Q0, QTS1, QTS2, Q1, QBITS, Q8TII, Q8I, Q8R, Q8F, Q1S };

struct TTypeIdent {
  int32_t Code = 0;
  int32_t ElemLen = 0;  // one information element, without address and time tag
  int32_t TimeLen = 0;  // 0, 3 (CP24Time2a) or 7 (CP56Time2a)
  TDataType DataType = TDataType::U0;
  TQualityType QualityType = TQualityType::Q0;
  NameTypeIdent Name = NameTypeIdent::M_EMPTY;
  std::string Text;  // Windows-1251
};

class TTypeIdentList {
 public:
  static constexpr int32_t MAX_IDENTLEN = 75;
  static constexpr int32_t kCapacity = MAX_IDENTLEN + 1;

  // The station's 67 entries in table order.
  TTypeIdentList();
  // Refused without a word when the code or the name is present or the list is full.
  bool Add(TTypeIdent entry);
  const TTypeIdent* FindByCode(int32_t code) const;
  const TTypeIdent* FindByName(NameTypeIdent name) const;
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }

 private:
  void AddStationTypes();
  std::vector<TTypeIdent> items_;
};

// The station's table; its entries never change, so every thread may read it.
const TTypeIdentList& TypeIdentList();

// Names of the causes of transmission (Windows-1251), by the cause without its
// test and negative bits; 48 and 49 are empty.
constexpr int32_t kCotNameCount = 50;
const std::array<std::string, kCotNameCount>& CotNames();

}  // namespace iec104
