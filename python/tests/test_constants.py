"""The package's named values are the C header's."""

import re
from pathlib import Path

import pytest

import velk

HEADER = Path(__file__).resolve().parents[2] / "include" / "velk.h"
MIRRORED = re.compile(r"^#define VELK_((?:CREATE|PROTECT|LIB|SERVICE)_\w+)\s+(0x[0-9A-Fa-f]+|\d+)",
                      re.M)


@pytest.mark.skipif(not HEADER.exists(), reason="the C header is not beside the tests")
def test_constants_match_the_header():
    header = {name: int(value, 0) for name, value in MIRRORED.findall(HEADER.read_text())}
    assert header, "no constants found in velk.h"
    package = {name: getattr(velk, name) for name in velk.__all__ if name.isupper()}
    assert package == header
