/*
 * Describes the ten supported token models with one macro that writes, for a given class, every
 * ISCardInfo override. Names are fixed literals, and ATR data is read from the matching
 * libapdu::TTokenType record. Clone copies the object into a fresh unique_ptr, so a context can
 * keep its own model apart from the caller's.
 */
#include "cardinfo.h"

#include <libapdu>

ISCardInfo::~ISCardInfo() = default;

// The arguments are, in order: class, TTokenType record, UI name, registry name, prefix and QRRN
// name. GetATRSize returns the record's atrLength, which tells how many bytes of GetATR and
// GetATRMask belong to the ATR.
#define RDRMORVELA_MODEL(cls, record, ui, id, prefix, qrrn)                                          \
    cls::~cls() = default;                                                                           \
    std::unique_ptr<ISCardInfo> cls::Clone() const { return std::make_unique<cls>(*this); }          \
    aistring cls::GetIDName() const { return id; }                                                   \
    aistring cls::GetIDPrefix() const { return prefix; }                                             \
    std::string cls::GetUIName() const { return ui; }                                                \
    const unsigned char* cls::GetATR() const { return libapdu::TTokenType::record.atr; }             \
    const unsigned char* cls::GetATRMask() const { return libapdu::TTokenType::record.mask; }        \
    int cls::GetATRSize() const { return libapdu::TTokenType::record.atrLength; }                    \
    aistring cls::GetQRRNIDName() const { return qrrn; }

// Some models share a value. K461 and K461b share the prefix Vikart_ZUL, the two Java models share
// Vikart_JAVA, and Athena IDProtect and Morvela share the QRRN name.
RDRMORVELA_MODEL(TVikartT5Info, TQuorrinT5, "Vikart T5", "Vikart_T5", "Vikart_T5", "VikartQP")
RDRMORVELA_MODEL(TVikartZul16Info, TQuorrinZul16, "Vikart ZUL16", "Vikart_ZUL16", "Vikart_ZUL16",
                 "VikartRQ8 (T1 16k)")
RDRMORVELA_MODEL(TVikartZul32Info, TQuorrinZul32, "Vikart ZUL32", "Vikart_ZUL32", "Vikart_ZUL32",
                 "VikartRQ8 (T1 32k)")
RDRMORVELA_MODEL(TVikartZulK461Info, TQuorrinZul46, "Vikart ZUL / ZX-OTP", "Vikart_ZUL_K461", "Vikart_ZUL",
                 "VikartCard/K4.61")
RDRMORVELA_MODEL(TVikartZulK461bInfo, TQuorrinZul46b, "Vikart ZUL v4.61b", "Vikart_ZUL_K461b", "Vikart_ZUL",
                 "VikartCard/K4.61b")
RDRMORVELA_MODEL(TVikartJava10Info, TQuorrinJava10, "Vikart Java v1.0", "Vikart_JAVA_10", "Vikart_JAVA",
                 "VikartCard/MV1.0")
RDRMORVELA_MODEL(TVikartJava10bInfo, TQuorrinJava10b, "Vikart Java v1.0b", "Vikart_JAVA_10b", "Vikart_JAVA",
                 "VikartCard/MV1.0b")
RDRMORVELA_MODEL(TAthenaIDProtectInfo, TAthenaIDProtect, "Athena IDProtect", "Athena_IDProtect",
                 "Athena_IDProtect", "IDProtect (F)")
RDRMORVELA_MODEL(TAthenaMorvelaInfo, TAthenaMorvela, "Morvela", "Morvela", "Morvela", "IDProtect (F)")
RDRMORVELA_MODEL(TAthenaMorvelaMXInfo, TAthenaMorvelaMX, "Morvela MX", "Morvela_MX", "Morvela_MX", "Morvela MX")

#undef RDRMORVELA_MODEL
