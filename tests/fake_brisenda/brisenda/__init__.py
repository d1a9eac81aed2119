"""Stand-in for the research package: only the full-test worker protocol, for the tests."""
