#include "sim/Applet.h"

namespace sim {

Applet::Applet(std::string name, Bytes aid) : name_(std::move(name)), aid_(std::move(aid)) {}

Applet::~Applet() = default;

Response Applet::selected(const Command&) { return Response::ok(); }

void Applet::on(std::uint8_t cla, std::uint8_t ins, Handler handler, unsigned flags)
{
    table_[std::uint16_t(cla << 8 | ins)] = Entry{std::move(handler), flags};
    classes_.insert(cla);
}

const Applet::Entry* Applet::find(const Command& command) const
{
    auto it = table_.find(std::uint16_t(command.cla << 8 | command.ins));
    return it == table_.end() ? nullptr : &it->second;
}

bool Applet::isSecret(const Command& command) const
{
    const Entry* e = find(command);
    return e && (e->flags & secret);
}

Response Applet::process(const Command& command)
{
    if (command.raw.size() < 4)
        return Response::status(sw::wrongLength);
    const Entry* e = find(command);
    if (!e)
        return Response::status(classes_.count(command.cla) ? sw::insNotSupported : sw::claNotSupported);
    if (!command.wellFormed && !(e->flags & anyLength))
        return Response::status(sw::wrongLength);
    return e->handler(command);
}

} // namespace sim
