# A scene's script: a rich-text document of block nodes whose leaves are runs
# of text, with the editor's selection. Nodes are tagged by `type`.

record RichText
  selection: optional<Selection>
  content: list<BlockNode>

# Positions in the document: one per character of text, two more than its
# content for every block.
record Selection
  start: u64
  end: u64

enum BlockNode tag=type case=kebab
  Paragraph(ParagraphNode)
  Heading(HeadingNode)
  BulletList(BulletListNode)
  OrderedList(OrderedListNode)
  CodeBlock(CodeBlockNode)
  Quote(QuoteNode)

record ParagraphNode
  content: list<InlineNode>

record HeadingNode
  level: u32
  content: list<InlineNode>

record BulletListNode
  content: list<ListItemNode>

record OrderedListNode
  start: u32
  content: list<ListItemNode>

# A code block holds its text nodes bare, without a `type`.
record CodeBlockNode
  content: list<TextNode>

record QuoteNode
  content: list<BlockNode>

record ListItemNode
  content: list<BlockNode>

enum InlineNode tag=type case=kebab
  Text(TextNode)

# Each flag is unset, false or true; unset stays unset.
record TextNode
  text: optional<string>
  bold: optional<bool>
  italic: optional<bool>
  code: optional<bool>
  strike: optional<bool>
