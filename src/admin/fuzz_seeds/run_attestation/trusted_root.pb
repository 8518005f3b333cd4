

key