# Programming run tests.
