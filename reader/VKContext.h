// The per-carrier context: the model it was registered for, the token session
// over the host's transmit callback, the application holding the key
// containers, the carrier identifier, the cached user PIN and the open folder
// and key file. Every operation returns a host code and lets nothing escape.
#ifndef RDRMORVELA_VKCONTEXT_H
#define RDRMORVELA_VKCONTEXT_H

#include "cardinfo.h"
#include "host_records.h"
#include "secret.h"

#include <libapdu>

#include <cstdint>
#include <memory>
#include <string>

// Container name (four hexadecimal digits) to folder identifier; raises
// 0x6A82 for any other text.
LIBAPDU_EXPORT unsigned short Str2DirName(const std::string& name);

class CCryptoProAPDUSender;

class LIBAPDU_EXPORT TVikartContext {
public:
    // Null when no context could be made.
    static TVikartContext* CreateObject(const ISCardInfo& model);
    virtual ~TVikartContext();

    TVikartContext(const TVikartContext&) = delete;
    TVikartContext& operator=(const TVikartContext&) = delete;

    int bind_with_vika(TSCardInfoConnectCarrier_* record);

    int open_folder(TReaderInfoFolderOpen_* record);
    int close_folder();
    int open_file(TReaderInfoOpen_* record);
    int close_file();
    int read_file(TReaderInfoRead_* record);
    int write_file(TReaderInfoWrite_* record);
    int get_fsize(TReaderInfoLength_* record);
    int delete_file(TReaderInfoUnlink_* record);

    // A null record logs in with the cached PIN and reports no tries.
    int login(TReaderInfoLogin_* record);
    int logout();
    int chng_pin(const char* newPin);
    static int get_password_info(TReaderInfoPasswdInfo_* record);

    static std::string GetVikaStringID(const libapdu::bytes& id);
    int GetUniID(aistring& out);
    int form_vika_id(std::string& out);
    int get_vikaid_len(std::uint32_t& length);
    int is_same_media();
    int restore();
    int duplicate(TVikartContext*& copy);

    // State, for the tests.
    bool bound() const { return m_bound; }
    unsigned short appletId() const { return m_appletId; }
    bool hasCachedPin() const { return !m_pin.empty(); }
    const libapdu::path& folderPath() const { return m_folder; }
    const libapdu::path& filePath() const { return m_file; }

private:
    explicit TVikartContext(std::unique_ptr<ISCardInfo> model);

    // `used`, when given, receives the sender of the token made; it stays
    // untouched when no token is made.
    std::unique_ptr<libapdu::IToken> newToken(const CCryptoProAPDUSender** used = nullptr) const;
    std::uint16_t creationSize(unsigned number) const;
    void selectUserPin();
    // Whether the token in the reader has the carrier identifier; raises
    // when its identifier cannot be read.
    bool holdsCarrier();
    void dropPin() { m_pin.clear(); }

    // What a call that sends a secret or changes the card needs of the
    // token in the reader; every such call asks carrierGuard for it.
    enum class Need {
        carrierNotGone,    // no call has seen another token since the carrier was last found
        carrierInReader,   // and the token shows the carrier's identifier now
    };
    // 0 when the call may go on, else the host code it answers.
    int carrierGuard(Need need);
    // Another token is in the reader.
    void carrierSeenGone();

    aistring m_id;
    std::unique_ptr<ISCardInfo> m_model;
    bool m_bound = false;
    std::unique_ptr<libapdu::IToken> m_token;
    unsigned short m_appletId = 0;
    TSCardTransmitFun m_transmit = nullptr;
    TSupSysEContext_* m_host = nullptr;
    SecretText m_pin;
    libapdu::path m_folder;
    libapdu::path m_file;
    bool m_carrierGone = false;
};

#endif
