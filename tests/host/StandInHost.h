// A small stand-in for the key-carrier host: loads the plug-in, resolves the
// ten media handles by name, walks their function tables, registers carriers
// and calls the handlers with real records. Commands of the plug-in arrive at
// the transmit callback as APDU records and go to a card through a Channel:
// a simulated card in this process, or a reader through pcsc-lite.
//
// Wire form of an APDU record (what the card receives):
//   CLA INS P1 P2, then, when Lc > 0, the length and the Lc data bytes, then,
//   when the expected count is not 0, the expected length. Lengths are short
//   (one byte; an expected 256 or more is sent as 00) unless Lc is above 255,
//   in which case Lc goes as 00 Lh Ll and the expected length as two bytes.
#ifndef TESTS_HOST_STANDINHOST_H
#define TESTS_HOST_STANDINHOST_H

#include "host_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

using Bytes = std::vector<std::uint8_t>;

// Results of the transmit callback besides 0 (the PC/SC values).
constexpr std::uint32_t kRemovedCard = 0x80100069;
constexpr std::uint32_t kNotTransacted = 0x80100016;
constexpr std::uint32_t kInsufficientBuffer = 0x80100008;
constexpr std::uint32_t kInvalidParameter = 0x80100004;

// One exchange with a card: 0 and data + SW1 SW2, or a failure code.
class Channel {
public:
    virtual ~Channel();
    virtual std::uint32_t transmit(const Bytes& command, Bytes& answer) = 0;
};

Bytes wireApdu(const TSCardInfoAPDU_& apdu);

}  // namespace standin

// The host's side of one connection.
struct TSupSysEContext_ {
    standin::Channel* channel = nullptr;
};

namespace standin {

// The transmit callback of every connection of the stand-in.
std::uint32_t hostTransmit(TSupSysEContext_* host, TSCardInfoAPDU_* apdu);

// The host's registry as support_registry_get_long sees it, one per thread:
// values set on a thread answer the plug-in's calls made on that thread.
class Registry {
public:
    static void set(const std::string& path, long value);
    static void clear();
    // Paths asked for since the last clear, in order.
    static std::vector<std::string> lookups();
};

struct Model {
    std::string function;   // exported media-handle function
    const TSupSysHandle_* handle = nullptr;
    std::map<std::uint32_t, TSupSysFun> table;
};

// The loaded plug-in.
class Plugin {
public:
    explicit Plugin(const std::string& file);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    static const std::vector<std::string>& mediaFunctions();
    const Model& model(const std::string& function) const;
    void* symbol(const char* name) const;

private:
    void* m_lib = nullptr;
    std::map<std::string, Model> m_models;
};

// One carrier of one model: its context and the host's side of its
// connection.
class Carrier {
public:
    Carrier(const Model& model);
    ~Carrier();   // frees the context when still registered
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    std::int32_t call(std::uint32_t code, void* record) const;
    std::int32_t call(std::uint32_t code, void* context, void* record) const;

    std::int32_t registerCarrier();
    std::int32_t unregister();
    std::int32_t connect(Channel* channel);
    std::int32_t uniqueName(std::string& name);
    std::int32_t openFolder(const char* name, bool create);
    std::int32_t openFile(std::uint32_t number, bool create);
    std::int32_t write(const Bytes& data, std::uint32_t offset = 0);
    std::int32_t read(Bytes& data, std::uint32_t length, std::uint32_t offset = 0);
    std::int32_t size(std::uint32_t& length);
    std::int32_t chsize(std::uint32_t& length);
    std::int32_t unlink(std::uint32_t number);
    std::int32_t closeFile();
    std::int32_t closeFolder();
    // The PIN goes in the record only; nothing here prints it.
    std::int32_t login(const char* pin, std::uint32_t* triesLeft = nullptr);
    std::int32_t logout();
    std::int32_t changePin(const char* pin);
    std::int32_t restore();
    std::int32_t sameMedia();
    std::int32_t duplicate(void*& copy);
    std::int32_t freeContext(void* context);

    void* context() const { return m_context; }
    void setContext(void* c) { m_context = c; }
    const Model& model() const { return m_model; }

private:
    const Model& m_model;
    void* m_context = nullptr;
    std::unique_ptr<TSupSysEContext_, void (*)(TSupSysEContext_*)> m_host;
};

}  // namespace standin

#endif
