#pragma once
// The card manager (A0 00 00 01 51 00 00): default-selected, answers the
// model text, the card identifier and the production life-cycle data.

#include "sim/Applet.h"

namespace sim {

class CardManager : public Applet {
public:
    static Bytes defaultAid();

    CardManager();

    // 00 CA 00 01 00 answers 01 n <model>; a model may carry a trailing zero.
    Bytes model;
    // 80 CA 00 46 00 answers 46 n <identifier>.
    Bytes identifier;
    // 80 CA 9F 7F 00 answers 9F 7F n <life-cycle data>.
    Bytes lifeCycle;

private:
    Response getData(const Command& c);
};

} // namespace sim
