// kzvfunction module
