// kzvwriter module
