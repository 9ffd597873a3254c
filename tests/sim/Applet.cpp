/*
 * Dispatches commands through a table keyed by CLA and INS. It checks each header against the
 * registered limits before the handler sees it. The checks go in this order: too short, unknown
 * CLA or INS, P1/P2, lengths. Each failure answers with the applet's own refusal code. process()
 * then passes every status word, handler or refusal, through onWire().
 */
#include "sim/Applet.h"

#include <algorithm>

namespace sim {

Applet::Applet(std::string name, Bytes aid) : name_(std::move(name)), aid_(std::move(aid)) {}

Applet::~Applet() = default;

Response Applet::selected(const Command&) { return Response::ok(); }

void Applet::on(std::uint8_t cla, std::uint8_t ins, Handler handler, unsigned flags, Header header)
{
    // The key is CLA in the high byte and INS in the low one. Registering the same pair again
    // replaces the entry.
    table_[std::uint16_t(cla << 8 | ins)] = Entry{std::move(handler), flags, std::move(header)};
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

namespace {

bool oneOf(const std::vector<std::uint8_t>& values, std::uint8_t v)
{
    // An empty list allows every value.
    return values.empty() || std::find(values.begin(), values.end(), v) != values.end();
}

} // namespace

Response Applet::answer(const Command& command) const
{
    if (command.raw.size() < 4)
        return Response::status(refusals.length);
    const Entry* e = find(command);
    if (!e)
        return Response::status(classes_.count(command.cla) ? refusals.ins : refusals.cla);
    const Header& h = e->header;
    if (!oneOf(h.p1, command.p1) || !oneOf(h.p2, command.p2))
        return Response::status(refusals.p1p2);
    if (!command.wellFormed) {
        if (!(e->flags & anyLength))
            return Response::status(refusals.length);
    } else if (!h.lc.admits(command.data.size()) || !h.le.admits(command.le.value_or(0))) {
        return Response::status(refusals.length);
    }
    return e->handler(command);
}

Response Applet::process(const Command& command)
{
    Response r = answer(command);
    r.sw = onWire(r.sw);
    return r;
}

} // namespace sim
