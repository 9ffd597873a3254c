// Cost of one APDU round trip: SCardTransmit -> pcscd -> vpcd -> simulated
// card and back. Run it under netns-run:
//   tests/pcsc/netns-run build/native/tests/pcsc/pcsc_roundtrip_bench

#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

pcsctest::PcscdFixture* pcscd = nullptr;

// GET DATA of the total memory: a four-byte command, an eight-byte answer.
void BM_RoundTrip(benchmark::State& state)
{
    pcsctest::Connection c(pcscd->readerName());
    if (c.rv != SCARD_S_SUCCESS) {
        state.SkipWithError("SCardConnect failed");
        return;
    }
    c.exchange(sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01"));
    const sim::Bytes command = sim::hex("80 02 01 13");
    for (auto _ : state) {
        sim::Bytes answer = c.exchange(command);
        benchmark::DoNotOptimize(answer);
    }
}

// Repetitions give the median; iterations within one are averaged.
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    try {
        pcsctest::PcscdFixture fixture;
        fixture.start();
        auto card = sim::makeZulToken();
        fixture.insert(card);
        pcscd = &fixture;
        benchmark::RunSpecifiedBenchmarks();
        pcscd = nullptr;
        std::printf("%zu APDUs reached the simulated card\n", card->apduCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
