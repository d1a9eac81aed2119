import pathlib

import pytest

DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture(scope="session")
def registration_order():
    return DATA.joinpath("registration_order.txt").read_text().split()
