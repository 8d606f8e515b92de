// ucarray module
