// kzvopt module
