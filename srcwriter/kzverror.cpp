// kzverror module
