# Sources of the programming run.
