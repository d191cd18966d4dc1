"""Demo strategy module of the demo target (only hashed and counted by Veltrane)."""


def score(candles):
    return sum(c.close - c.open for c in candles[-5:])
