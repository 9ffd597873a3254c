#pragma once
// What GoogleTest fixtures on the pcscd test bed share.

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

namespace pcsctest {

// For a TearDown: takes every card out, whatever fails. Each reader left
// showing a card is a failure of the running case, which keeps it from
// failing the cases after it.
inline void removeAllCards(PcscdFixture& pcscd, std::chrono::milliseconds timeout = 5s)
{
    for (const std::string& failure : pcscd.removeAll(timeout))
        ADD_FAILURE() << failure;
}

} // namespace pcsctest
