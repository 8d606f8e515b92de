// larray module
