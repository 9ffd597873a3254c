// The plug-in's entry points: the ten media-handle functions, the handlers of
// their function tables and the forwarding entry. Every handler checks its
// record, calls one context operation and lets no exception out.
#ifndef RDRMORVELA_HANDLERS_H
#define RDRMORVELA_HANDLERS_H

#include "cardinfo.h"
#include "host_records.h"

#include <libapdu_export.h>

#include <cstdint>

// Gives every handler one exported signature that matches TSupSysFun, taking the per-carrier
// context and the host record, so each can sit in a function table; the macro is undefined again
// after the block so it does not reach includers.
#define RDRMORVELA_HANDLER(name) LIBAPDU_EXPORT std::int32_t name(void* context, void* record)

extern "C" {

// One getter per carrier kind, each returning the media handle whose table the host walks.
LIBAPDU_EXPORT const TSupSysHandle_* vikart_t5_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_zul16_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_zul32_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_zul_k461_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_zul_k461b_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_java_10_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* vikart_java_10b_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* athena_idprotect_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* morvela_media_get_handle(void);
LIBAPDU_EXPORT const TSupSysHandle_* morvela_mx_media_get_handle(void);

// Handlers without a carrier kind in their name; each receives the host record laid out in
// host_records.h for its function code.
RDRMORVELA_HANDLER(vikart_info_instance);
RDRMORVELA_HANDLER(vikart_context_dup);
RDRMORVELA_HANDLER(vikart_context_free);
RDRMORVELA_HANDLER(vikart_versupp);
RDRMORVELA_HANDLER(vikart_passwd_length);
RDRMORVELA_HANDLER(vikart_unregister);
RDRMORVELA_HANDLER(vikart_same_media);
RDRMORVELA_HANDLER(vikart_connect_carrier);
RDRMORVELA_HANDLER(vikart_restore_context);
RDRMORVELA_HANDLER(vikart_unique_get);
RDRMORVELA_HANDLER(vikart_fldropen);
RDRMORVELA_HANDLER(vikart_fldrclose);
RDRMORVELA_HANDLER(vikart_prime);
RDRMORVELA_HANDLER(vikart_login);
RDRMORVELA_HANDLER(vikart_logout);
RDRMORVELA_HANDLER(vikart_prime_login);
RDRMORVELA_HANDLER(vikart_fldrclear);
RDRMORVELA_HANDLER(vikart_passwd_change);
RDRMORVELA_HANDLER(vikart_fopen);
RDRMORVELA_HANDLER(vikart_fclose);
RDRMORVELA_HANDLER(vikart_funlink);
RDRMORVELA_HANDLER(vikart_fread);
RDRMORVELA_HANDLER(vikart_fwrite);
RDRMORVELA_HANDLER(vikart_fchsize);
RDRMORVELA_HANDLER(vikart_fsize);
RDRMORVELA_HANDLER(vikart_fun_call);

// One REGISTER handler per media handle; each hands its record on to vikart_register together with
// its own ISCardInfo model.
RDRMORVELA_HANDLER(vikart_t5_register);
RDRMORVELA_HANDLER(vikart_zul16_register);
RDRMORVELA_HANDLER(vikart_zul32_register);
RDRMORVELA_HANDLER(vikart_zul_k461_register);
RDRMORVELA_HANDLER(vikart_zul_k461b_register);
RDRMORVELA_HANDLER(vikart_java_10_register);
RDRMORVELA_HANDLER(vikart_java_10b_register);
RDRMORVELA_HANDLER(athena_idprotect_register);
RDRMORVELA_HANDLER(morvela_register);
RDRMORVELA_HANDLER(morvela_mx_register);

// One IDS_BLOCK handler per media handle, listed in the same carrier order as the getters above.
RDRMORVELA_HANDLER(vikart_info_t5_ids);
RDRMORVELA_HANDLER(vikart_info_zul16_ids);
RDRMORVELA_HANDLER(vikart_info_zul32_ids);
RDRMORVELA_HANDLER(vikart_info_zul_k461_ids);
RDRMORVELA_HANDLER(vikart_info_zul_k461b_ids);
RDRMORVELA_HANDLER(vikart_info_java_10_ids);
RDRMORVELA_HANDLER(vikart_info_java_10b_ids);
RDRMORVELA_HANDLER(athena_info_idprotect_ids);
RDRMORVELA_HANDLER(morvela_info_base_ids);
RDRMORVELA_HANDLER(morvela_mx_info_base_ids);

// The body of the REGISTER handlers.
LIBAPDU_EXPORT std::int32_t vikart_register(void* context, void* record, const ISCardInfo* model);

}  // extern "C"

#undef RDRMORVELA_HANDLER

// The host's name of a function code, "Unknown function" for others.
const char* GetFunName(std::uint32_t code);
// Declared outside the extern "C" block, so these have C++ linkage and are not exported entry
// points like the handlers.
void InitTrace();
void DoneTrace();

#endif
