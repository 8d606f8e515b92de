// ularray module
