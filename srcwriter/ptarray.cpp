// ptarray module
