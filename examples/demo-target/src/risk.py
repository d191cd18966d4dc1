"""Demo risk module of the demo target."""

MAX_EXPOSURE = 0.5
