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
    std::unique_ptr<libapdu::IToken> newToken(CCryptoProAPDUSender** used = nullptr) const;
    std::uint16_t creationSize(unsigned number) const;
    void dropPin() { m_pin.clear(); }
    // The one rule for the kept PIN after a PIN change that did not go
    // through. `known`, `lost`: the facet knew the PIN's state before the
    // change and no longer knows it; `wrongPin`: the card answered "wrong
    // PIN" or "blocked" in the call.
    void pinAfterFailedChange(const CAException* refusal, bool known, bool lost, bool wrongPin);

    // What a call needs of the token in the reader; the kind of call decides.
    enum class Need {
        findsCarrier,     // CONNECT, SAME_MEDIA, RESTORE: read the identifier themselves
        reachesCard,      // no call has seen another token since the carrier was last found
        secretOrChange,   // and the token shows the carrier's identifier before anything goes out
    };

    class Grant;
    // The token, reached only through a Grant.
    class Token {
    public:
        bool made() const { return m_token != nullptr; }
        void replace(std::unique_ptr<libapdu::IToken> token, CCryptoProAPDUSender* sender)
        {
            m_token = std::move(token);
            m_sender = m_token ? sender : nullptr;
        }

    private:
        friend class Grant;
        std::unique_ptr<libapdu::IToken> m_token;
        CCryptoProAPDUSender* m_sender = nullptr;   // owned by the token
    };

    // What the carrier guard lets a call have: the token, for as long as the
    // grant lives, or the host code the call answers instead. A grant for a
    // secret or a change has the sender check, before its first command, that
    // the token shows the carrier's identifier; a check that meets another
    // token enters the gone state and lets nothing more out.
    class Grant {
    public:
        ~Grant();
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;

        explicit operator bool() const { return m_refusal == 0; }
        int refusal() const { return m_refusal; }
        // Runs `f(token)` when granted; the host code of the call.
        template <class F>
        int run(F&& f);
        // The carrier's identifier checked now rather than at the first
        // command (a PIN call: before anything of it).
        void showCarrier();
        // Whether the token in the reader has the carrier identifier; raises
        // when its identifier cannot be read.
        bool holdsCarrier();
        // Whether the card has answered "wrong PIN" or "blocked" since the
        // grant (a grant for a secret or a change).
        bool cardTurnedPinDown() const;

    private:
        friend class TVikartContext;
        Grant(TVikartContext& context, Need need);
        void check();

        TVikartContext& m_context;
        libapdu::IToken* m_token = nullptr;
        CCryptoProAPDUSender* m_sender = nullptr;
        int m_refusal = 0;
        bool m_armed = false;
        bool m_metOther = false;
    };

    // The only way a call reaches the token.
    Grant reach(Need need) { return Grant(*this, need); }
    // Another token is in the reader.
    void carrierSeenGone();

    aistring m_id;
    std::unique_ptr<ISCardInfo> m_model;
    bool m_bound = false;
    Token m_card;
    unsigned short m_appletId = 0;
    TSCardTransmitFun m_transmit = nullptr;
    TSupSysEContext_* m_host = nullptr;
    SecretText m_pin;
    libapdu::path m_folder;
    libapdu::path m_file;
    bool m_carrierGone = false;
};

#endif
