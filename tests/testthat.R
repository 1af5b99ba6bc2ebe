library(testthat)
library(tdqS4)
test_check("tdqS4")
