// kzvtype module
